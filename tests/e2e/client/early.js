// The first script of the page: what the page finds before its own code runs.
window.e2eEarly = {
  controls: window.__RILO_WINDOW_CONTROLS__ === true,
  bridge: typeof window.__RILO__ === "object" && typeof window.__RILO__.invoke === "function",
};
window.cspViolations = [];
document.addEventListener("securitypolicyviolation", function (event) {
  window.cspViolations.push(event.violatedDirective);
});
