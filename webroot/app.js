// Shows that script files are served too.
(function () {
  var note = document.getElementById("script-note");
  if (!note) {
    return;
  }
  note.textContent = "This line was written by app.js, loaded from the server at " +
      new Date().toLocaleTimeString() + ".";
})();
