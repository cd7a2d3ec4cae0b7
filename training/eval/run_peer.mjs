// Runs a peer noise suppressor (installed from npm, used as a black box for measurement only)
// over a raw float32 48 kHz mono file:  node run_peer.mjs rnnoise|gtcrn in.f32 out.f32
// NODE_PATH-independent: pass the folder holding node_modules as PEER_DIR.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [kind, inPath, outPath] = process.argv.slice(2);
const dir = process.env.PEER_DIR || process.cwd();
const buf = fs.readFileSync(inPath);
const x = new Float32Array(buf.buffer, buf.byteOffset, buf.length / 4);
const y = new Float32Array(x.length);

if (kind === "rnnoise") {
  globalThis.window = globalThis;
  const mod = await import(pathToFileURL(path.join(dir, "node_modules/@shiguredo/rnnoise-wasm/dist/rnnoise.js")).href);
  const rn = await mod.Rnnoise.load();
  const st = rn.createDenoiseState();
  const n = rn.frameSize || 480;
  const frame = new Float32Array(n);
  for (let s = 0; s + n <= x.length; s += n) {
    for (let i = 0; i < n; i++) frame[i] = x[s + i] * 32768;
    st.processFrame(frame);
    for (let i = 0; i < n; i++) y[s + i] = frame[i] / 32768;
  }
  st.destroy();
} else if (kind === "gtcrn") {
  let Proc = null;
  globalThis.sampleRate = 48000;
  globalThis.AudioWorkletProcessor = class { constructor() { this.port = { addEventListener() {} }; } };
  globalThis.registerProcessor = (name, cls) => { Proc = cls; };
  const base = path.join(dir, "node_modules/@sapphi-red/web-noise-suppressor/dist");
  await import(pathToFileURL(path.join(base, "gtcrn/workletProcessor.js")).href);
  const wasmBinary = fs.readFileSync(path.join(base, "gtcrn.wasm"));
  const p = new Proc({ processorOptions: { wasmBinary, maxChannels: 1 } });
  while (!p.processor) await new Promise((r) => setTimeout(r, 10));
  const n = 128;
  const out = new Float32Array(n);
  for (let s = 0; s + n <= x.length; s += n) {
    p.process([[x.subarray(s, s + n)]], [[out]], {});
    y.set(out, s);
  }
  p.destroy();
} else {
  throw new Error("unknown peer " + kind);
}
fs.writeFileSync(outPath, Buffer.from(y.buffer));
