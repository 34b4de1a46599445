// The test page: records what the shell sends and shows the window after the
// first frame, as the real front end does.
window.received = [];
window.ended = 0;
window.progress = [];
(function () {
  var d = window.pelmoraDesktop;
  document.addEventListener("DOMContentLoaded", function () {
    document.getElementById("status").textContent = d ? "bridge ready" : "no bridge";
  });
  if (!d) return;
  d.listen("agent", function (line) { window.received.push(line); });
  d.listen("agent-ended", function () { window.ended++; });
  d.listen("update-progress", function (p) { window.progress.push(p); });
  requestAnimationFrame(function () { d.invoke("desktop:show").catch(function () {}); });
})();
