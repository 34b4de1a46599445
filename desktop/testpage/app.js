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
  // The title bar as the front end wires it: a press starts a window move,
  // a double-click toggles maximise.
  document.addEventListener("pointerdown", function (e) {
    if (e.button === 0 && e.target.hasAttribute && e.target.hasAttribute("data-drag-region"))
      d.invoke("desktop:start_drag").catch(function () {});
  });
  document.addEventListener("dblclick", function (e) {
    if (e.target.hasAttribute && e.target.hasAttribute("data-drag-region"))
      d.invoke("desktop:toggle_maximize").catch(function () {});
  });
  requestAnimationFrame(function () { d.invoke("desktop:show").catch(function () {}); });
})();
