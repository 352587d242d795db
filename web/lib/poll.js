// Waiting for a sign-in that finishes elsewhere: the finish call answers
// null while the person has not finished, so it is asked again.

export const POLL_INTERVAL_MS = 2000;

function wait(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    if (signal) signal.addEventListener("abort", () => (clearTimeout(timer), resolve()), { once: true });
  });
}

/**
 * Calls finish() until it answers something other than null, and answers
 * that; an error ends the wait with that error. With the signal aborted it
 * stops and answers null.
 */
export async function pollUntilFinished(finish, { interval = POLL_INTERVAL_MS, signal, sleep = wait } = {}) {
  for (;;) {
    if (signal && signal.aborted) return null;
    const answer = await finish();
    if (answer !== null && answer !== undefined) return answer;
    if (signal && signal.aborted) return null;
    await sleep(interval, signal);
  }
}
