// Records what the shell sends; shared by the test pages.
window.received = [];
window.ended = 0;
window.progress = [];
(function () {
  var d = window.pelmoraDesktop;
  if (!d) return;
  d.listen("agent", function (line) { window.received.push(line); });
  d.listen("agent-ended", function () { window.ended++; });
  d.listen("update-progress", function (p) { window.progress.push(p); });
})();
