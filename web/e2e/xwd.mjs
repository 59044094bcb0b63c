// Turns an X window dump (xwd, 24/32-bit TrueColor ZPixmap) into a PNG, so a screenshot needs no
// image toolkit.
import { deflateSync } from "node:zlib";

function crc32(buf) {
  let c = ~0;
  for (let i = 0; i < buf.length; i++) {
    c ^= buf[i];
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// The dump's pixels: width, height, depth and pixel(x, y), the raw value (0xAARRGGBB for a
// 32-bit visual, where a compositor keeps each window's own pixels with their alpha).
export function xwdImage(xwd) {
  const u32 = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const [format, depth, width, height] = [u32(2), u32(3), u32(4), u32(5)];
  const byteOrder = u32(7);
  const bitsPerPixel = u32(11);
  const bytesPerLine = u32(12);
  const [redMask, greenMask, blueMask] = [u32(14), u32(15), u32(16)];
  const ncolors = u32(19);
  if (format !== 2 || depth < 24 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) {
    throw new Error(`unsupported xwd: format ${format}, depth ${depth}, ${bitsPerPixel} bpp`);
  }
  const data = headerSize + ncolors * 12;
  const step = bitsPerPixel / 8;
  const pixel = (x, y) => {
    const at = data + y * bytesPerLine + x * step;
    let px = 0;
    if (byteOrder === 0) for (let b = step - 1; b >= 0; b--) px = px * 256 + xwd[at + b];
    else for (let b = 0; b < step; b++) px = px * 256 + xwd[at + b];
    return px;
  };
  return { width, height, depth, masks: [redMask, greenMask, blueMask], pixel };
}

export function xwdToPng(xwd) {
  const { width, height, masks, pixel } = xwdImage(xwd);
  const shift = (mask) => 31 - Math.clz32(mask & -mask);
  const [rs, gs, bs] = masks.map(shift);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    raw[row] = 0;
    for (let x = 0; x < width; x++) {
      const px = pixel(x, y);
      const o = row + 1 + x * 3;
      raw[o] = (px >>> rs) & 0xff;
      raw[o + 1] = (px >>> gs) & 0xff;
      raw[o + 2] = (px >>> bs) & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
