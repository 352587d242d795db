export * from "./rilo-api.js";
