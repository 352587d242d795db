// How a failed call is shown: the exact message the program answered, and
// for the sign-in commands' structured errors every field beside it.

import { isBrokerError } from "../api/rilo.js";

/** The message to show, exactly as the program sent it. */
export function errorText(error) {
  if (typeof error === "string") return error;
  if (isBrokerError(error) || error instanceof Error) return error.message;
  if (error === null || error === undefined) return "The call failed without a message.";
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** The structured error's fields beside the message, as [label, value] pairs. */
export function errorFields(error) {
  if (!isBrokerError(error)) return [];
  const fields = [
    ["Kind", error.kind],
    ["Code", error.code],
  ];
  if (error.status !== undefined) fields.push(["HTTP status", String(error.status)]);
  if (error.requestId !== undefined) fields.push(["Request id", error.requestId]);
  return fields;
}
