// Sends one status request through the browser's native-messaging channel and
// posts what came back to the test's result server.
const report = (result) =>
  fetch("http://127.0.0.1:__PORT__/result", { method: "POST", body: JSON.stringify(result) });

chrome.runtime.sendNativeMessage("com.halvex.vpn", { type: "GET_STATUS", requestId: 42 }, (reply) => {
  const err = chrome.runtime.lastError;
  report(err ? { lastError: err.message } : { reply });
});
