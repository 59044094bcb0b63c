// Stand-in page: names the view this window shows.
const view = location.hash.replace(/^#/, "") || "main";
if (view !== "main") document.body.classList.add("overlay-page");
document.getElementById("root").textContent = "Tolm: " + view;
