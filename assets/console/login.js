// The login page: log in through the form, log out with the button.
(function () {
  'use strict';
  // layer.msg and layer.alert show their text as HTML; what a server sent is
  // shown as text.
  function escapeHtml(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  layui.use(['layer'], function () {
    var layer = layui.layer;
    var $ = layui.$;

    function overlay() { return layer.load(1, { shade: [0.3, '#000'] }); }

    $('#qv-login').on('click', function () {
      var button = $(this);
      var username = $('#qv-username').val();
      var password = $('#qv-password').val();
      if (!username || !password) {
        layer.msg('用户名和密码不能为空', { icon: 2 });
        return;
      }
      var loading = overlay();
      button.prop('disabled', true);
      $.ajax({
        url: '/do-login', type: 'POST', contentType: 'application/json', dataType: 'json',
        data: JSON.stringify({ username: username, password: password })
      }).done(function (res) {
        layer.close(loading);
        button.prop('disabled', false);
        if (!res || res.code !== 200) {
          layer.msg('登录失败: ' + escapeHtml(res ? res.msg : ''), { icon: 2 });
          return;
        }
        layer.msg(escapeHtml(res.msg), { icon: 1 });
        setTimeout(function () { window.location.reload(); }, 1000);
      }).fail(function () {
        layer.close(loading);
        button.prop('disabled', false);
        layer.msg('登录请求失败', { icon: 2 });
      });
    });

    // Enter in either field logs in as the button does.
    $('#qv-login-form input').on('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); $('#qv-login').trigger('click'); }
    });

    $('#qv-logout').on('click', function () {
      var button = $(this);
      var loading = overlay();
      button.prop('disabled', true);
      $.ajax({ url: '/do-logout', type: 'POST', dataType: 'json' }).done(function (res) {
        layer.close(loading);
        button.prop('disabled', false);
        if (res && res.error !== undefined) {
          layer.msg('退出失败: ' + escapeHtml(res.error), { icon: 2 });
          return;
        }
        layer.msg('退出成功', { icon: 1 });
        setTimeout(function () { window.location.reload(); }, 1000);
      }).fail(function () {
        layer.close(loading);
        button.prop('disabled', false);
        layer.msg('退出请求失败', { icon: 2 });
      });
    });
  });
})();
