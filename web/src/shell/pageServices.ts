// The shared pieces the frame runs on in the desktop program.
import type { ShellServices } from "./services";
import { signedOut } from "./services";

// ISP recognition, the geo lookup and the backend client are wired here as
// their modules arrive; until then the frame runs without them: the ISP shows
// as the program reports it, no policy is known and nobody is signed in.
export function pageServices(): ShellServices {
  return {
    recognizeIsp: () => null,
    resolveQuotaPolicy: () => null,
    lookupGeo: () => Promise.reject(new Error("no geo lookup in this build")),
    backend: null,
    auth: signedOut,
  };
}
