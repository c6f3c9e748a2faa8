// The settings page: date picker, placeholder chips, reset and the background save.
(function () {
  'use strict';
  // layer.msg and layer.alert show their text as HTML; what a server sent is
  // shown as text.
  function escapeHtml(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  layui.use(['form', 'layer', 'laydate'], function () {
    var form = layui.form;
    var layer = layui.layer;
    var laydate = layui.laydate;
    var $ = layui.$;

    form.render(null, 'qv-settings');
    laydate.render({ elem: '#qv-download-day', format: 'yyyy-MM-dd', trigger: 'click' });

    // A chip's placeholder goes to the end of its note's field.
    $('.qv-chip').on('dblclick', function () {
      var field = $('#' + $(this).closest('.qv-chips').data('target'));
      field.val(field.val() + $(this).data('value'));
      field.trigger('focus');
    });

    // The browser puts back the values the page was loaded with; the switch is
    // drawn by the kit and has to be drawn again afterwards.
    $('#qv-settings-form').on('reset', function () {
      setTimeout(function () { form.render(null, 'qv-settings'); }, 0);
    });

    form.on('submit(qv-save)', function () {
      $.ajax({
        url: '/save-settings', type: 'POST', dataType: 'json',
        data: $('#qv-settings-form').serialize()
      }).done(function (res) {
        if (res && res.message !== undefined) {
          layer.msg(escapeHtml(res.message), { icon: 1 });
        } else {
          layer.msg('错误: ' + escapeHtml(res ? res.error : ''), { icon: 2 });
        }
      }).fail(function () {
        layer.msg('保存设置时发生错误', { icon: 2 });
      });
      return false;
    });
  });
})();
