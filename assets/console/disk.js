// The low-disk warning bar of the downloads page: shown while the download
// folder's volume has less than the reserve free, checked again every 30 s.
(function () {
  'use strict';
  var bar = document.getElementById('qv-disk-warning');
  if (!bar) return;
  var text = document.getElementById('qv-disk-warning-text');

  // The same units as the program's own disk-space messages.
  function size(bytes) {
    if (bytes < 1024) return bytes + ' B';
    var units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
    var unit = 0;
    while (bytes >= 1023.95 && unit + 1 < units.length) {
      bytes /= 1024;
      unit += 1;
    }
    return bytes.toFixed(1) + ' ' + units[unit];
  }

  function check() {
    // Through jQuery, like every call of the console's own pages: it sends the
    // X-Requested-With header the console asks of page scripts.
    $.ajax({ url: '/api/disk', dataType: 'json' }).done(function (disk) {
      if (disk && disk.low) {
        text.textContent = '下载目录所在磁盘空间不足: 可用 ' + size(disk.free) +
          ', 至少需保留 ' + size(disk.reserve) + '。新的下载和解压将失败,请清理磁盘后重试。';
        bar.hidden = false;
      } else if (disk) {
        bar.hidden = true;
      }
    });  // a failed check is tried again at the next interval
  }

  check();
  setInterval(check, 30000);
})();
