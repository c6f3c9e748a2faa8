// What the downloads page needs for its search and export, apart from the
// table: the words of a search as the console splits them, those words marked
// in a cell's text, the search kept in the page's address, and the exported
// file fetched with the page scripts' header and saved.
(function () {
  'use strict';

  // Latin letters in lower case, nothing else changed (so positions stay put).
  function fold(text) {
    return text.replace(/[A-Z]/g, function (c) { return c.toLowerCase(); });
  }

  // Split where the console splits: ASCII white space and the ideographic space.
  function words(text) {
    return fold(String(text || '')).split(/[ \t\n\r\f\v\u3000]+/).filter(function (w) { return w.length > 0; });
  }

  // `text` as HTML with every place a word matches inside <mark>. Each piece
  // goes through `escape`, so the text is never taken for markup.
  function markHtml(text, found, escape) {
    text = String(text === undefined || text === null ? '' : text);
    if (!found.length || !text) return escape(text);
    var folded = fold(text);
    var marked = [];
    found.forEach(function (w) {
      for (var at = folded.indexOf(w); at !== -1; at = folded.indexOf(w, at + 1)) {
        for (var i = at; i < at + w.length; i++) marked[i] = true;
      }
    });
    var html = '';
    for (var start = 0; start < text.length;) {
      var on = marked[start] === true;
      var end = start;
      while (end < text.length && (marked[end] === true) === on) end++;
      var piece = escape(text.slice(start, end));
      html += on ? '<mark class="qv-hit">' + piece + '</mark>' : piece;
      start = end;
    }
    return html;
  }

  function searchFromAddress() {
    return new URLSearchParams(window.location.search).get('q') || '';
  }

  // The search goes into the address in place (no new history entry), so a
  // reload or a copied link shows the same list.
  function keepInAddress(q) {
    var params = new URLSearchParams(window.location.search);
    if (q) params.set('q', q); else params.delete('q');
    var query = params.toString();
    window.history.replaceState(window.history.state, '',
      window.location.pathname + (query ? '?' + query : '') + window.location.hash);
  }

  function fileNameFrom(disposition, fallback) {
    var m = /filename\*=UTF-8''([^;\s]+)/i.exec(disposition || '');
    if (m) {
      try { return decodeURIComponent(m[1]); } catch (e) { /* the fallback */ }
    }
    return fallback;
  }

  // The export needs the page scripts' header like every other console call,
  // so a link cannot fetch it: it is fetched here and saved from memory.
  // Calls done(null) once saved, else done(message).
  function exportCsv(query, done) {
    var url = '/api/export-downloads?' + new URLSearchParams(query).toString();
    fetch(url, { headers: { 'X-Requested-With': 'XMLHttpRequest' }, credentials: 'same-origin', cache: 'no-store' })
      .then(function (res) {
        if (!res.ok) throw new Error('HTTP ' + res.status);
        if ((res.headers.get('Content-Type') || '').indexOf('text/csv') !== 0) {
          return res.json().then(function (body) { throw new Error((body && (body.msg || body.error)) || '导出失败'); });
        }
        var name = fileNameFrom(res.headers.get('Content-Disposition'), '下载任务.csv');
        return res.blob().then(function (blob) {
          var link = document.createElement('a');
          link.href = URL.createObjectURL(blob);
          link.download = name;
          link.style.display = 'none';
          document.body.appendChild(link);
          link.click();
          link.remove();
          setTimeout(function () { URL.revokeObjectURL(link.href); }, 60000);
          done(null);
        });
      })
      .catch(function (err) { done(err && err.message ? err.message : String(err)); });
  }

  window.qvSearch = {
    words: words,
    markHtml: markHtml,
    searchFromAddress: searchFromAddress,
    keepInAddress: keepInAddress,
    exportCsv: exportCsv
  };
})();
