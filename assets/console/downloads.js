// The downloads page's script: task table, filters, status counts, live
// progress of running tasks, row and bulk actions, and the background login
// check. It ends every console page; where there is no task table only the
// login check runs.
(function () {
  'use strict';
  var kDone = '下载完成';
  var kError = '错误';
  var kDownloading = '下载中';
  var kReceiving = '下载';  // the progress phase while bytes arrive
  // How often the page looks again while tasks wait or run.
  var kRefreshMs = 1500;

  function escapeHtml(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  // RFC 3339 text as the browser's local date and time, YYYY-MM-DD hh:mm:ss;
  // empty for the zero time.
  function localTime(text) {
    if (!text || text.indexOf('0001-01-01') === 0) return '';
    var d = new Date(text);
    if (isNaN(d.getTime())) return '';
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  // Bytes in 1024-based units, as the program's own messages write sizes.
  function readableSize(bytes) {
    if (bytes < 1024) return bytes + ' B';
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var unit = 0;
    while (bytes >= 1023.95 && unit + 1 < units.length) {
      bytes /= 1024;
      unit += 1;
    }
    return bytes.toFixed(1) + ' ' + units[unit];
  }

  // The status cell of a running task: percentage (or bytes so far when the
  // length is unknown) over a bar over the speed; the checking and unpacking
  // steps after the transfer show their name over a full bar.
  function progressHtml(p) {
    var known = p.total > 0;
    var percent = known ? Math.min(100, Math.floor(p.received * 100 / p.total)) : 0;
    var receiving = p.phase === kReceiving;
    var label = receiving ? (known ? percent + '%' : readableSize(p.received)) : p.phase + '中';
    var speed = receiving ? readableSize(p.bytesPerSecond) + '/s' : '';
    var title = '已接收 ' + readableSize(p.received) + (known ? ' / ' + readableSize(p.total) : '');
    var width = receiving && known ? percent : 100;
    return '<div class="qv-task-progress" title="' + escapeHtml(title) + '" data-phase="' + escapeHtml(p.phase) + '">' +
      '<div class="qv-task-progress-label">' + escapeHtml(label) + '</div>' +
      '<div class="qv-task-progress-track' + (receiving && !known ? ' qv-task-progress-unknown' : '') + '">' +
      '<div class="qv-task-progress-bar" style="width:' + width + '%"></div></div>' +
      '<div class="qv-task-progress-speed">' + escapeHtml(speed) + '</div></div>';
  }

  // Free text in a table cell: at most `lines` whole lines (the last one ending
  // in an ellipsis when the text is longer); the whole text is in the hover
  // title and in the table's own expand tip (see offerExpand).
  function clampHtml(text, lines, extraClass) {
    return '<span class="qv-clamp qv-clamp-' + lines + (extraClass ? ' ' + extraClass : '') +
      '" title="' + escapeHtml(text) + '">' + escapeHtml(text) + '</span>';
  }

  function statusHtml(d) {
    if (d.status === kError) {
      return clampHtml(d.status + ': ' + d.errorMsg, 2, 'qv-status-error');
    }
    if (d.status === kDownloading && d.progress) return progressHtml(d.progress);
    return escapeHtml(d.status);
  }

  function countsKey(c) {
    return c ? [c.all, c.waiting, c.downloading, c.done, c.error].join(',') : '';
  }

  function anyActive(c) { return !!c && (c.waiting > 0 || c.downloading > 0); }

  layui.use(['table', 'layer', 'form', 'laydate'], function () {
    var table = layui.table;
    var layer = layui.layer;
    var form = layui.form;
    var laydate = layui.laydate;
    var $ = layui.$;

    function showLoginNotice() {
      $('#qv-login-notice-text').text('当前客户端未登录或登录已失败,系统不会抓取新数据');
      $('#qv-login-notice').slideDown();
    }

    function checkLogin() {
      $.ajax({ url: '/check-login', dataType: 'json' }).done(function (res) {
        if (res && res.error === undefined) { setTimeout(checkLogin, 3000); return; }
        showLoginNotice();
      }).fail(function (xhr) {
        // 503: the factory system gave no verdict this time; the login stands.
        if (xhr.status === 503) { setTimeout(checkLogin, 3000); return; }
        showLoginNotice();
      });
    }
    setTimeout(checkLogin, 3000);

    if (!$('#qv-download-table').length) return;

    var filters = { status: '', send_date: '' };
    var loadedRows = [];

    function copyText(text) {
      var input = $('<input type="text" class="qv-clipboard" readonly>').val(text)
        .css({ position: 'fixed', left: '-1000px', top: '0', opacity: 0 });
      $('body').append(input);
      input[0].select();
      document.execCommand('copy');
      input.remove();
      layer.msg('地址已复制到剪贴板');
    }

    // Sized to fit a 1366 px wide screen beside the menu: fixed widths for the
    // short columns (a date fits on one line, a phone number too), minimum
    // widths for the ones with free text, which share what a wider window
    // leaves over. Rows are two lines high (layout.css): free text wraps to at
    // most two whole lines, the times stand as date over clock time and the two
    // path links one above the other.
    var columns = [[
      { field: 'referredDate', title: '送件日期', width: 104, sort: true,
        templet: function (d) { return escapeHtml(d.referredDate); } },
      { field: 'orderId', title: '订单信息', minWidth: 104, sort: true,
        templet: function (d) { return clampHtml(d.orderId + '-' + d.currentFC, 2); } },
      { field: 'spShopName', title: '选片店面', minWidth: 90, sort: true,
        templet: function (d) { return clampHtml(d.spShopName, 2); } },
      { field: 'customerName', title: '客户信息', minWidth: 134, sort: true,
        // The name on the first line, the phone number whole on the second.
        templet: function (d) {
          return clampHtml(d.customerName, 1) + clampHtml('(' + d.customerPhone + ')', 1);
        } },
      { field: 'productName', title: '产品', minWidth: 104, sort: true,
        templet: function (d) { return clampHtml(d.productName + '(' + d.productSize + ')', 2); } },
      { field: 'status', title: '下载状态', minWidth: 100, sort: true, templet: statusHtml },
      { field: 'createdAt', title: '创建时间', width: 104, sort: true,
        templet: function (d) { return escapeHtml(localTime(d.createdAt)); } },
      { field: 'finishedAt', title: '完成时间', width: 104, sort: true,
        templet: function (d) { return d.status === kDone ? escapeHtml(localTime(d.finishedAt)) : ''; } },
      { field: 'savePath', title: '保存路径', width: 76,
        templet: function (d) {
          if (d.status !== kDone) return '';
          return '<a class="qv-link" lay-event="open">打开目录</a><a class="qv-link" lay-event="copy-path">复制</a>';
        } },
      { field: 'fileURL', title: '下载地址', width: 76,
        templet: function () { return '<a class="qv-link" lay-event="copy-url">复制地址</a>'; } },
      { title: '操作', width: 86, fixed: 'right',
        templet: function (d) {
          var html = '';
          if (d.status === kError) html += '<button type="button" class="layui-btn layui-btn-xs" lay-event="retry">重试</button> ';
          if (d.status === kError || d.status === kDone) html += '<a class="qv-link-danger" lay-event="del">删除</a>';
          return html;
        } }
    ]];

    // ---- status counts and refreshing while tasks wait or run ----

    var counts = null;     // as last shown
    var shownCounts = '';  // countsKey of the last full load
    var shownActive = '';  // the running tasks' addresses at the last look
    var refreshTimer = null;

    function showCounts(c) {
      if (!c) return;
      counts = c;
      $('#qv-counts .qv-count').each(function () {
        var item = $(this);
        var n = c[item.attr('data-count')];
        item.find('.qv-count-n').text(n === undefined ? 0 : n);
        item.toggleClass('qv-count-this', item.attr('data-status') === filters.status);
        item.toggleClass('qv-count-some', n > 0);
      });
    }

    // A row removed without a reload leaves the counts one lower.
    function countDeleted(status) {
      if (!counts) return;
      var key = status === kDone ? 'done' : (status === kError ? 'error' : '');
      if (!key || !(counts[key] > 0)) return;
      var c = $.extend({}, counts);
      c[key] -= 1;
      c.all -= 1;
      if (shownCounts === countsKey(counts)) shownCounts = countsKey(c);
      showCounts(c);
    }

    function scheduleRefresh(ms) {
      clearTimeout(refreshTimer);
      refreshTimer = setTimeout(lookAgain, ms);
    }

    function stopRefreshing() {
      clearTimeout(refreshTimer);
      refreshTimer = null;
    }

    // The running tasks of the date filter, with the counts: cheap whatever
    // the length of the list. A changed count or set of running tasks reloads
    // the table (keeping its sort and scroll position); otherwise only the
    // progress cells are redrawn, so nothing the user is doing is disturbed.
    function lookAgain() {
      refreshTimer = null;
      $.ajax({ url: '/api/downloads', data: { status: kDownloading, send_date: filters.send_date }, dataType: 'json' })
        .done(function (res) {
          if (!res || res.code !== 0 || !res.counts) { scheduleRefresh(kRefreshMs); return; }
          var running = res.data || [];
          var active = running.map(function (r) { return r.fileURL; }).sort().join('\n');
          showCounts(res.counts);
          if (countsKey(res.counts) !== shownCounts || active !== shownActive) {
            shownActive = active;
            reload(true);  // its end decides whether to go on
            return;
          }
          redrawProgress(running);
          if (anyActive(res.counts)) scheduleRefresh(kRefreshMs); else stopRefreshing();
        })
        .fail(function () { scheduleRefresh(5 * kRefreshMs); });
    }

    function tableBodies() {
      return $('.layui-table-view[lay-table-id="qv-download-table"] .layui-table-body');
    }

    function redrawProgress(running) {
      var progress = {};
      running.forEach(function (r) { progress[r.fileURL] = r.progress; });
      var main = tableBodies().filter('.layui-table-main');
      (table.cache['qv-download-table'] || []).forEach(function (row, index) {
        if (row.status !== kDownloading || !progress.hasOwnProperty(row.fileURL)) return;
        row.progress = progress[row.fileURL];
        main.find('tr[data-index="' + index + '"] td[data-field="status"] > .layui-table-cell').html(statusHtml(row));
      });
    }

    // The row the user last acted on is marked by the table; a refresh marks
    // the same task again wherever it now stands.
    var markedUrl = null;  // to mark again after the reload under way

    function markedRowUrl() {
      var index = tableBodies().find('tr.layui-table-click').first().attr('data-index');
      var row = index === undefined ? null : (table.cache['qv-download-table'] || [])[Number(index)];
      return row ? row.fileURL : null;
    }

    function markAgain() {
      var url = markedUrl;
      markedUrl = null;
      if (!url) return;
      (table.cache['qv-download-table'] || []).forEach(function (row, index) {
        if (row.fileURL === url) tableBodies().find('tr[data-index="' + index + '"]').addClass('layui-table-click');
      });
    }

    table.render({
      elem: '#qv-download-table',
      id: 'qv-download-table',
      url: '/api/downloads',
      where: filters,
      page: false,
      limit: 1000000,
      // The window less the menu margins, card header and filter bar.
      height: 'full-190',
      cols: columns,
      text: { none: '暂无数据' },
      // A cut cell's whole text opens in a tip over it, not in a wider column.
      cellExpandedMode: 'tips',
      parseData: function (res) {
        // The table shows msg as HTML when code is not 0.
        return { code: res.code, msg: escapeHtml(res.msg), count: res.count || 0, data: res.data || [],
                 counts: res.counts };
      },
      done: function (res) {
        loadedRows = (res && res.data) || [];
        markAgain();
        if (!res || res.code !== 0) { scheduleRefresh(kRefreshMs); return; }  // starting up
        shownCounts = countsKey(res.counts);
        showCounts(res.counts);
        if (anyActive(res.counts)) scheduleRefresh(kRefreshMs); else stopRefreshing();
      }
    });

    // Layui offers its expand button only for text cut at a cell's right edge.
    // Text cut after its last whole line gets the same button, which opens the
    // table's own tip with the cell's whole content.
    $(document).on('mouseenter', '.layui-table-view[lay-table-id="qv-download-table"] .layui-table-body td',
      function () {
        var td = $(this);
        if (td.find('.layui-table-grid-down').length) return;
        var cut = td.find('.qv-clamp').filter(function () {
          return this.scrollHeight > this.clientHeight + 1 || this.scrollWidth > this.clientWidth + 1;
        });
        if (cut.length) td.append('<div class="layui-table-grid-down"><i class="layui-icon layui-icon-down"></i></div>');
      });

    // keepView: a refresh of the same view (sort, scroll position and marked
    // row kept, no loading cover); otherwise the user changed what is shown.
    function reload(keepView) {
      markedUrl = keepView ? markedRowUrl() : null;
      table.reloadData('qv-download-table', {
        where: filters,
        scrollPos: keepView ? 'fixed' : '',
        loading: !keepView
      });
    }

    function setStatusFilter(status) {
      if (status === filters.status) return;
      filters.status = status;
      $('#qv-status').val(status);
      form.render('select', 'qv-filters');
      reload();
    }

    $('#qv-counts').on('click', '.qv-count', function () {
      setStatusFilter($(this).attr('data-status'));
    });

    // The intake line reports a finished cycle, which may have added tasks.
    $(document).on('qv-tasks-changed', function () { reload(true); });

    form.render('select', 'qv-filters');
    form.on('select(qv-status)', function (data) { setStatusFilter(data.value); });
    laydate.render({
      elem: '#qv-send-date',
      format: 'yyyy-MM-dd',
      done: function (value) {
        if (value === filters.send_date) return;
        filters.send_date = value;
        reload();
      }
    });

    table.on('tool(qv-download-table)', function (obj) {
      var row = obj.data;
      switch (obj.event) {
        case 'retry':
          layer.confirm('确定要重试下载吗？', function (index) {
            layer.close(index);
            $.ajax({ url: '/api/retry-download?url=' + encodeURIComponent(row.fileURL), dataType: 'json' })
              .done(function (res) {
                if (res && res.error !== undefined) { layer.msg('重试失败: ' + escapeHtml(res.error), { icon: 2 }); return; }
                layer.msg('已加入下载队列', { icon: 1 });
                reload();
              });
          });
          break;
        case 'del':
          layer.confirm('确定删除吗？', function (index) {
            $.ajax({ url: '/api/download-del?url=' + encodeURIComponent(row.fileURL), dataType: 'json' })
              .done(function (res) {
                layer.close(index);
                if (res && res.error !== undefined) { layer.msg('删除失败: ' + escapeHtml(res.error), { icon: 2 }); return; }
                layer.msg('删除成功', { icon: 1 });
                obj.del();
                loadedRows = loadedRows.filter(function (r) { return r.fileURL !== row.fileURL; });
                countDeleted(row.status);
              });
          });
          break;
        case 'open':
          $.ajax({ url: '/api/open-path?path=' + encodeURIComponent(row.savePath), dataType: 'json' })
            .done(function (res) {
              if (res && res.error !== undefined) layer.msg('打开路径失败: ' + escapeHtml(res.error), { icon: 2 });
            });
          break;
        case 'copy-path':
          copyText(row.savePath);
          break;
        case 'copy-url':
          copyText(row.fileURL);
          break;
      }
    });

    // Calls `endpoint` for each row, one after the other; a reply without
    // "error" counts as a success, a failed request only as processed.
    function runSerially(rows, endpoint, finished) {
      var loading = layer.load();
      var successes = 0;
      var i = 0;
      function next() {
        if (i >= rows.length) { layer.close(loading); finished(successes); return; }
        var row = rows[i++];
        $.ajax({ url: endpoint + '?url=' + encodeURIComponent(row.fileURL), dataType: 'json' })
          .done(function (res) { if (res && res.error === undefined) successes++; })
          .always(next);
      }
      next();
    }

    $('#qv-clean-done').on('click', function () {
      layer.confirm('确定要清理所有已完成的任务吗？只会清理任务列表，不会删除文件', function (index) {
        layer.close(index);
        var rows = loadedRows.filter(function (r) { return r.status === kDone; });
        if (!rows.length) { layer.msg('没有已完成的任务需要清理'); return; }
        runSerially(rows, '/api/download-del', function (n) {
          layer.msg('清理完成，成功删除 ' + n + ' 个任务', { icon: 1 });
          reload();
        });
      });
    });

    $('#qv-retry-errors').on('click', function () {
      var rows = loadedRows.filter(function (r) { return r.status === kError; });
      if (!rows.length) { layer.msg('没有错误任务需要重试'); return; }
      runSerially(rows, '/api/retry-download', function (n) {
        layer.msg('重试完成，成功重试 ' + n + ' 个任务', { icon: 1 });
        reload();
      });
    });
  });
})();
