import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { ApiError, api, onSessionEvent, type SessionEvent } from "./core";
import { login } from "./auth";
import { TestServer, type Answer } from "../test/server";

const server = new TestServer();
beforeAll(() => server.start());
afterAll(() => server.stop());
beforeEach(() => {
  server.routes.clear();
  server.seen = [];
});

function events(): SessionEvent[] {
  const got: SessionEvent[] = [];
  onSessionEvent((e) => got.push(e));
  return got;
}

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (e) {
    if (e instanceof ApiError) return e;
    throw e;
  }
  throw new Error("the call succeeded");
}

describe("api core: the server's answer shapes", () => {
  const refusals: [string, Answer, number, string][] = [
    ["error key with 4xx", { status: 400, json: { error: "Name is required." } }, 400, "Name is required."],
    ["success false with 200", { json: { success: false, message: "Duplicate port: 3001" } }, 200, "Duplicate port: 3001"],
    ["ok false with 200", { json: { ok: false, message: "Connection refused" } }, 200, "Connection refused"],
    ["message with 404", { status: 404, json: { message: "Workflow not found" } }, 404, "Workflow not found"],
    ["plain text 403", { status: 403, text: "Forbidden" }, 403, "Forbidden"],
    ["empty 502", { status: 502, text: "" }, 502, "502 Bad Gateway"],
  ];
  it.each(refusals)("%s becomes one ApiError with the server's text", async (_name, answer, status, text) => {
    server.on("/api/x", answer);
    const err = await failure(api.get("/api/x"));
    expect([err.status, err.message]).toEqual([status, text]);
  });

  it("answers the body of a success and can read a refusal as an answer", async () => {
    server.on("/api/x", { json: { success: false, message: "nope" } });
    await expect(api.get("/api/x", { acceptRefusal: true })).resolves.toEqual({ success: false, message: "nope" });
    server.on("/api/y", { json: [{ name: "a" }] });
    await expect(api.get("/api/y")).resolves.toEqual([{ name: "a" }]);
  });

  it("sends a JSON object on every POST, {} when there is no body, and the query without empty values", async () => {
    server.on("/api/run", { json: { success: true } });
    await api.post("/api/run");
    await api.put("/api/run", { a: 1 }, { query: { q: "x y", empty: "", none: undefined } });
    expect(server.seen.map((s) => [s.method, s.url, s.headers["content-type"], s.body])).toEqual([
      ["POST", "/api/run", "application/json", "{}"],
      ["PUT", "/api/run?q=x+y", "application/json", '{"a":1}'],
    ]);
  });

  it("announces 401 (unless quiet) and 403 no-access, but not an ordinary 403", async () => {
    const got = events();
    server.on("/api/a", { status: 401, json: { error: "Unauthorized" } });
    server.on("/api/b", { status: 403, json: { error: "No access to this project." } });
    server.on("/api/c", { status: 403, json: { error: "Forbidden" } });
    expect((await failure(api.get("/api/a"))).unauthorized).toBe(true);
    await failure(api.get("/api/a", { quiet401: true }));
    expect((await failure(api.get("/api/b"))).noAccess).toBe(true);
    expect((await failure(api.get("/api/c"))).noAccess).toBe(false);
    expect(got).toEqual(["unauthorized", "no-access"]);
  });

  it("reads a refused sign-in from its error key, including the rate limit", async () => {
    server.on("/api/auth/login", { json: { success: false, token: "", user: null, error: "Invalid credentials." } });
    expect((await failure(login("root", "bad"))).message).toBe("Invalid credentials.");
    server.on("/api/auth/login", { status: 429, json: { success: false, error: "Too many login attempts. Try again in 30s." } });
    expect((await failure(login("root", "bad"))).message).toBe("Too many login attempts. Try again in 30s.");
  });

  it("reports a server that does not answer as offline, and its return as online", async () => {
    const got = events();
    const real = globalThis.fetch;
    globalThis.fetch = (() => Promise.reject(new TypeError("fetch failed"))) as typeof fetch;
    const err = await failure(api.get("/api/health"));
    globalThis.fetch = real;
    expect([err.status, err.offline]).toEqual([0, true]);
    server.on("/api/health", { json: { ok: true } });
    await api.get("/api/health");
    expect(got).toEqual(["offline", "online"]);
  });
});
