// The intake's line on the downloads page: the download date, the last cycle
// and its outcome, when the next one is due, and the sync button. Pages
// without that line leave it alone.
(function () {
  'use strict';
  if (!document.getElementById('qv-intake')) return;

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  // RFC 3339 text as the browser's local MM-DD hh:mm:ss.
  function shortTime(text) {
    var d = new Date(text);
    if (isNaN(d.getTime())) return '';
    return pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  layui.use(['layer'], function () {
    var $ = layui.$;
    var layer = layui.layer;
    var seenEnd;  // the last cycle end shown; undefined before the first reply
    var timer = null;

    function describe(s) {
      var parts = ['下载日期 ' + s.downloadDay];
      if (s.running) {
        parts.push('正在同步…');
      } else if (s.lastCycleEnd) {
        parts.push('上次同步 ' + shortTime(s.lastCycleEnd) + ' ' + s.lastResult);
      }
      if (s.nextDue && !s.running) parts.push('下次同步 ' + shortTime(s.nextDue));
      if (!s.nextDue && !s.running && !s.lastCycleEnd) parts.push('等待下载管理器就绪');
      return parts.join(' · ');
    }

    function schedule(ms) {
      clearTimeout(timer);
      timer = setTimeout(refresh, ms);
    }

    function refresh() {
      $.ajax({ url: '/api/intake', dataType: 'json' }).done(function (s) {
        var text = $('#qv-intake-text');
        if (!s || s.error !== undefined) { text.text((s && s.error) || ''); return; }
        text.text(describe(s)).toggleClass('qv-intake-running', !!s.running);
        // A cycle has ended since the last look: it may have added tasks. The
        // table's own script reloads it, keeping what the user has set up.
        if (seenEnd !== undefined && s.lastCycleEnd !== seenEnd) $(document).trigger('qv-tasks-changed');
        seenEnd = s.lastCycleEnd;
      }).always(function () { schedule(3000); });
    }

    $('#qv-sync-now').on('click', function () {
      $.ajax({ url: '/api/sync-now', method: 'POST', dataType: 'json' }).done(function (res) {
        if (res && res.error !== undefined) { layer.msg('同步失败: ' + res.error, { icon: 2 }); return; }
        layer.msg(res.message, { icon: 1 });
        schedule(300);
      }).fail(function () { layer.msg('同步请求失败', { icon: 2 }); });
    });

    refresh();
  });
})();
