// The layout's script: menu selection, the delayed update check, the update
// notice, the download progress dialog and the hand-off request.
(function () {
  'use strict';
  // layer.msg and layer.alert show their text as HTML; what a server sent is
  // shown as text.
  function escapeHtml(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  layui.use(['element', 'layer', 'form'], function () {
    var element = layui.element;
    var layer = layui.layer;
    var form = layui.form;
    var $ = layui.$;
    var newVersion = null;
    var progressIndex = null;

    // The entry of the page shown is selected; the login page's for any other
    // address.
    var current = $('.qv-nav a').filter(function () {
      return $(this).attr('href') === window.location.pathname;
    }).parent();
    (current.length ? current : $('#nav-login')).addClass('layui-this');
    element.render('nav', 'qv-nav');
    form.render('select', 'qv-remind');

    function openNotice() {
      $('#qv-new-version').text(newVersion.Version || '');
      var list = $('#qv-changelog').empty();
      (newVersion.Logs || []).forEach(function (line) {
        list.append($('<li>').text(line));
      });
      layer.open({
        type: 1, title: '新版本可用', area: ['500px', '300px'],
        content: $('#qv-notice'),
        success: function () { $('#qv-notice').removeClass('qv-hidden'); },
        end: function () { $('#qv-notice').addClass('qv-hidden'); }
      });
    }

    setTimeout(function () {
      $.ajax({ url: '/api/checkUpdate', dataType: 'json' }).done(function (res) {
        if (!res || res.code !== 201) return;
        newVersion = res.data || {};
        $('#qv-update-dot').addClass('qv-show');
        if (res.show_notice) openNotice();
      }).fail(function () { console.log('获取失败'); });
    }, 3000);

    $('#qv-version').on('click', function () {
      if (newVersion && newVersion.Version) openNotice();
    });

    $('#qv-close-notice').on('click', function () {
      var next = $('#qv-next-time').val();
      if (!next) { layer.closeAll(); return; }
      $.ajax({ url: '/api/closeNotice', data: { next_time: next }, dataType: 'json' })
        .done(function (res) {
          layer.closeAll();
          if (!res || res.code !== 200) layer.msg('设置失败，请稍后重试');
        })
        .fail(function () { layer.closeAll(); layer.msg('网络错误，请稍后重试'); });
    });

    function handOff() {
      layer.load();
      $.ajax({ url: '/api/doUpdate', dataType: 'json' }).done(function (res) {
        if (res && res.code === 200) { window.close(); return; }
        layer.msg('下载失败，请稍后重试');
      }).fail(function () { layer.msg('网络错误，请稍后重试'); });
    }

    $('#qv-update-now').on('click', function () {
      element.progress('progress', '0%');
      progressIndex = layer.open({
        type: 1, title: false, closeBtn: 0, resize: false, area: ['500px', '18px'],
        content: $('#qv-progress'),
        success: function () { $('#qv-progress').removeClass('qv-hidden'); },
        end: function () { $('#qv-progress').addClass('qv-hidden'); }
      });
      var source = new EventSource('/api/downloadUpdate');
      var done = false;
      function finish() {
        done = true;
        source.close();
        if (progressIndex !== null) { layer.close(progressIndex); progressIndex = null; }
      }
      source.onmessage = function (event) {
        var msg;
        try { msg = JSON.parse(event.data); } catch (e) { return; }
        if (msg.status === 'progress') {
          element.progress('progress', msg.progress + '%');
        } else if (msg.status === 'complete') {
          finish();
          layer.confirm('升级文件已下载完成，点击开始升级，关闭程序开始升级！',
            { title: '升级提示', icon: 6, btn: ['开始升级', '取消'] },
            function (index) { layer.close(index); handOff(); });
        } else if (msg.status === 'error') {
          finish();
          layer.alert('下载错误: ' + escapeHtml(msg.message || ''));
        }
      };
      source.onerror = function () { if (!done) finish(); };
    });
  });
})();
