// The stand-alone fake model server for the page's tests: starts the build's tolm_fake_llm,
// reads its port and the requests it logged. The model name picks its behaviour ("say:TEXT",
// "echo", "slow-MS", "drop-N", "error-CODE", "fail:TEXT"; see tests/support/http/fake_llm.cpp).
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

// build: the CMake build folder (TOLM_BUILD by default).
export async function startFakeLlm({ build = process.env.TOLM_BUILD, port = 0 } = {}) {
  if (!build) throw new Error("startFakeLlm: no build folder (set TOLM_BUILD)");
  const dir = await mkdtemp(join(tmpdir(), "tolm-fake-llm-"));
  const log = join(dir, "requests.jsonl");
  const child = spawn(
    join(build, "tests/support/http/tolm_fake_llm"),
    ["--log", log, "--port", String(port)],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const exited = once(child, "exit");
  const lines = createInterface({ input: child.stdout });
  const first = once(lines, "line").then(([line]) => Number(line));
  const failed = exited.then(([code]) => Promise.reject(new Error(`tolm_fake_llm exited with ${code}`)));
  let listening;
  try {
    listening = await Promise.race([first, failed]);
  } catch (e) {
    await rm(dir, { recursive: true, force: true });
    throw e;
  }
  failed.catch(() => {});
  const url = `http://127.0.0.1:${listening}`;
  return {
    port: listening,
    url,
    baseUrl: `${url}/v1`,
    log,
    // The requests so far, oldest first: {method, path, query, headers, authorization, body|form}.
    async requests() {
      const text = await readFile(log, "utf8").catch(() => "");
      return text.split("\n").filter(Boolean).map((line) => JSON.parse(line));
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// A provider plug-in that points the program at the fake: <appData>/plugins/<id>/provider.json.
// defaultModel: the model asked when a request names none (a "say:TEXT" model answers TEXT).
export async function writeFakeProvider(appData, baseUrl, { id = "fake", name = "Fake provider", defaultModel = "fake-model" } = {}) {
  const folder = join(appData, "plugins", id);
  await mkdir(folder, { recursive: true });
  const manifest = {
    id,
    name,
    baseUrl,
    needsKey: false,
    defaultModel,
    capabilities: [`net:${new URL(baseUrl).hostname}`],
  };
  await writeFile(join(folder, "provider.json"), JSON.stringify(manifest, null, 2));
  return folder;
}
