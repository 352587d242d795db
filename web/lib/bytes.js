// Sizes, chunks and progress of byte transfers.

export const MiB = 1024 * 1024;

/** The [start, end) ranges that cover `total` bytes in pieces of `size`. */
export function chunkRanges(total, size = MiB) {
  if (!Number.isSafeInteger(total) || total < 0) throw new RangeError("The length must be a whole number of bytes.");
  if (!Number.isSafeInteger(size) || size < 1) throw new RangeError("The chunk size must be at least one byte.");
  const ranges = [];
  for (let start = 0; start < total; start += size) ranges.push([start, Math.min(total, start + size)]);
  return ranges;
}

/** A byte count as people read it: "512 bytes", "1.5 KiB", "30.0 MiB". */
export function formatBytes(count) {
  if (count < 1024) return count === 1 ? "1 byte" : `${count} bytes`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let value = count / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

/** Whole percent done, never above 100 and 100 only when everything is done. */
export function percentDone(done, total) {
  if (total <= 0) return done > 0 ? 100 : 0;
  if (done >= total) return 100;
  return Math.min(99, Math.floor((done * 100) / total));
}

/** The progress line shown under a transfer. */
export function progressText(done, total) {
  if (total === null || total === undefined) return `${formatBytes(done)}`;
  return `${formatBytes(done)} of ${formatBytes(total)} (${percentDone(done, total)} %)`;
}
