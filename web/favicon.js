// The favicon, drawn in code so that the repository holds its source rather than a
// binary: a 32×32 blue rounded square with a white ring and tail, written as an
// ICO file holding one 32-bit bitmap (alpha channel; the AND mask stays clear).
const SIZE = 32;

function pixel(x, y) {
  const cx = x + 0.5;
  const cy = y + 0.5;
  const r = 6; // corner radius of the square
  const dx = Math.max(r - cx, 0, cx - (SIZE - r));
  const dy = Math.max(r - cy, 0, cy - (SIZE - r));
  if (dx * dx + dy * dy > r * r) return [0, 0, 0, 0];
  const d = Math.hypot(cx - 15, cy - 15);
  const ring = d >= 6.5 && d <= 10;
  // the tail: a thick stroke from the ring towards the lower right corner
  const t = (cx - 18 + (cy - 18)) / 2;
  const off = Math.abs(cx - 18 - (cy - 18)) / Math.SQRT2;
  const tail = t >= 0 && t <= 7 && off <= 1.8;
  if (ring || tail) return [255, 255, 255, 255];
  return [0x25, 0x63, 0xeb, 255]; // r, g, b, a
}

export function faviconIco() {
  const pixels = SIZE * SIZE * 4;
  const mask = SIZE * 4; // one bit per pixel, rows padded to 32 bits
  const bmp = 40 + pixels + mask;
  const buf = Buffer.alloc(6 + 16 + bmp);
  buf.writeUInt16LE(0, 0);
  buf.writeUInt16LE(1, 2); // icon
  buf.writeUInt16LE(1, 4); // one image
  buf.writeUInt8(SIZE, 6);
  buf.writeUInt8(SIZE, 7);
  buf.writeUInt16LE(1, 10); // planes
  buf.writeUInt16LE(32, 12); // bits per pixel
  buf.writeUInt32LE(bmp, 14);
  buf.writeUInt32LE(22, 18);
  let o = 22;
  buf.writeUInt32LE(40, o);
  buf.writeInt32LE(SIZE, o + 4);
  buf.writeInt32LE(SIZE * 2, o + 8); // colour rows plus mask rows
  buf.writeUInt16LE(1, o + 12);
  buf.writeUInt16LE(32, o + 14);
  buf.writeUInt32LE(pixels + mask, o + 20);
  o += 40;
  for (let y = SIZE - 1; y >= 0; y--) {
    for (let x = 0; x < SIZE; x++) {
      const [r, g, b, a] = pixel(x, y);
      buf[o++] = b;
      buf[o++] = g;
      buf[o++] = r;
      buf[o++] = a;
    }
  }
  return buf;
}
