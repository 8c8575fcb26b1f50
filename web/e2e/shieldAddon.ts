// The shield add-on stand-in of testing/servers, run as the add-on's own
// program for a browser test.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createTcpServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { TestContext } from "vitest";
import { testServerBinary } from "./harness";

export function freePort(): Promise<number> {
  return new Promise((done) => {
    const s = createTcpServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => done(port));
    });
  });
}

export type Context = Pick<TestContext, "onTestFinished">;

// The test's own stand-in add-on on the user's profile (or `profile`, named
// `profileName` in place of the add-on's own name for it), with its files as
// they come with the program and a certificate for 127.0.0.1 that is also
// the probes' CA. Everything goes when the test ends.
export async function startAddon(
  { onTestFinished }: Context,
  { profile = "tr-superonline", profileName }: { profile?: string; profileName?: string } = {},
) {
  const root = mkdtempSync(join(tmpdir(), "brolt-shield-e2e-"));
  onTestFinished(() => rmSync(root, { recursive: true, force: true }));
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "ec",
      "-pkeyopt",
      "ec_paramgen_curve:prime256v1",
      "-nodes",
      "-days",
      "1",
      "-subj",
      "/CN=127.0.0.1",
      "-addext",
      "subjectAltName=IP:127.0.0.1",
      "-keyout",
      join(root, "key.pem"),
      "-out",
      join(root, "cert.pem"),
    ],
    { stdio: "ignore" },
  );
  execFileSync("mkdir", ["-p", join(root, "addon-source"), join(root, "config")]);
  writeFileSync(join(root, "addon-source", "brolt-shield"), "#!/bin/sh\n", { mode: 0o755 });

  const addonUrl = `http://127.0.0.1:${await freePort()}`;
  const addon = spawn(testServerBinary("brolt-test-shield-addon"), ["--daemon", "--profile", profile], {
    env: {
      PATH: process.env.PATH,
      BROLT_SHIELD_API_URL: addonUrl,
      XDG_CONFIG_HOME: join(root, "config"),
      ...(profileName === undefined ? {} : { BROLT_SHIELD_ADDON_PROFILE_NAME: profileName }),
    },
    stdio: "ignore",
  });
  // Gone before its folder is removed.
  const exited = new Promise((r) => addon.once("exit", r));
  onTestFinished(async () => {
    if (addon.kill("SIGTERM")) await exited;
  });
  for (let i = 0; ; i++) {
    if (
      await fetch(`${addonUrl}/status`).then(
        (r) => r.ok,
        () => false,
      )
    )
      break;
    if (i === 200) throw new Error("the stand-in add-on did not answer");
    await new Promise((r) => setTimeout(r, 100));
  }
  return { root, addonUrl };
}

// What the program needs to find the add-on: its address, its files and
// the certificate the probes trust.
export function addonEnv(root: string, addonUrl: string): Record<string, string> {
  return {
    BROLT_SHIELD_API_URL: addonUrl,
    BROLT_SHIELD_SOURCE_DIR: join(root, "addon-source"),
    BROLT_SHIELD_PROBE_CA_FILE: join(root, "cert.pem"),
    XDG_CONFIG_HOME: join(root, "config"),
  };
}
