// As the front end starts: the chunk preloaded beside the entry is
// imported once the document has loaded.
window.addEventListener("load", function () {
  setTimeout(function () {
    import("./chunk.js").then(function (m) { window.chunk = m.name; });
  }, 0);
});
