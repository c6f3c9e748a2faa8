// The logs page: pick a day, show its text, colour the level words.
(function () {
  'use strict';
  // layer.msg and layer.alert show their text as HTML; what a server sent is
  // shown as text.
  function escapeHtml(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  layui.use(['form', 'layer'], function () {
    var form = layui.form;
    var layer = layui.layer;
    var $ = layui.$;
    var select = $('#qv-log-date');
    var block = $('#qv-log');

    var levelWord = /\b(ERROR|Error|error|WARN|Warn|warn|INFO|Info|info)\b/g;
    var levelClass = { e: 'qv-level-error', w: 'qv-level-warn', i: 'qv-level-info' };

    // One pass over the block's escaped HTML, so only our own span elements are
    // ever added and the log text itself stays text.
    function colour() {
      block.html(block.html().replace(levelWord, function (word) {
        return '<span class="' + levelClass[word.charAt(0).toLowerCase()] + '">' + word + '</span>';
      }));
    }

    select.val(select.attr('data-selected'));
    form.render('select', 'qv-logs');
    colour();

    form.on('select(qv-log-date)', function (data) {
      $.ajax({ url: '/logs/' + encodeURIComponent(data.value), dataType: 'json' })
        .done(function (res) {
          if (res && res.error !== undefined) {
            layer.msg('错误: ' + escapeHtml(res.error), { icon: 2 });
            return;
          }
          block.text(res.content);
          colour();
        });
    });
  });
})();
