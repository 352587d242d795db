// SHA-256 of bytes with the platform's Web Crypto, as lowercase hexadecimal.

/** Hexadecimal digits of a byte array. */
export function toHex(bytes) {
  let out = "";
  for (const byte of bytes) out += byte.toString(16).padStart(2, "0");
  return out;
}

/** SHA-256 of an ArrayBuffer or typed array: 64 lowercase hexadecimal digits. */
export async function sha256Hex(data, subtle = globalThis.crypto.subtle) {
  const digest = await subtle.digest("SHA-256", data);
  return toHex(new Uint8Array(digest));
}
