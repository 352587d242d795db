// Download progress of an update, from the "rilo:updater-progress" events.

export const NO_UPDATER = "No update service is configured.";

export function initialDownload() {
  return { started: false, finished: false, total: null, received: 0 };
}

/** The next download state after one event's payload. */
export function nextDownload(state, payload) {
  switch (payload && payload.event) {
    case "Started":
      return {
        started: true,
        finished: false,
        total: typeof payload.contentLength === "number" ? payload.contentLength : null,
        received: 0,
      };
    case "Progress":
      return { ...state, started: true, received: state.received + (payload.chunkLength || 0) };
    case "Finished":
      return { ...state, finished: true };
    default:
      return state;
  }
}

/** Whether a failure only says that this build has no update service. */
export function isNoUpdater(error) {
  return error === NO_UPDATER;
}
