// Runs before the interface loads so that the first paint already has the right
// theme. A separate file rather than an inline script: the program's content
// policy allows scripts only from its own origin and by hash.
(function () {
  var root = document.documentElement;
  var q = new URLSearchParams(location.search);
  var t = q.get("theme");
  if (t !== "light" && t !== "dark") {
    t = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  root.setAttribute("data-theme", t);
  if (window.__TR_BRIDGE__ || location.hash.indexOf("#k=") === 0) root.classList.add("tr-shell");
})();
