// A real HTTP server on 127.0.0.1 for client tests: each test sets the answers by path,
// and the page's relative fetches are sent to it.
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { cleanup } from "@testing-library/react";
import { afterAll, afterEach, beforeAll } from "vitest";

export interface Answer {
  status?: number;
  json?: unknown;
  text?: string;
  contentType?: string;
}
export interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage["headers"];
  body: string;
}
export type Route = Answer | ((seen: Seen) => Answer);

export class TestServer {
  routes = new Map<string, Route>();
  seen: Seen[] = [];
  private server: Server | null = null;
  private realFetch = globalThis.fetch;
  base = "";

  async start(): Promise<void> {
    this.server = createServer((req, res) => {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const seen = { method: req.method ?? "", url: req.url ?? "", headers: req.headers, body };
        this.seen.push(seen);
        const key = `${seen.method} ${seen.url.split("?")[0]}`;
        const route = this.routes.get(key) ?? this.routes.get(seen.url.split("?")[0]);
        const a: Answer = route ? (typeof route === "function" ? route(seen) : route) : { status: 404, text: `Cannot GET ${seen.url}` };
        const payload = a.json !== undefined ? JSON.stringify(a.json) : (a.text ?? "");
        res.writeHead(a.status ?? 200, {
          "Content-Type": a.contentType ?? (a.json !== undefined ? "application/json" : "text/plain"),
        });
        res.end(payload);
      });
    });
    await new Promise<void>((r) => this.server!.listen(0, "127.0.0.1", r));
    this.base = `http://127.0.0.1:${(this.server!.address() as AddressInfo).port}`;
    const base = this.base;
    const real = this.realFetch;
    globalThis.fetch = ((input: RequestInfo | URL, init?: RequestInit) =>
      real(typeof input === "string" && input.startsWith("/") ? base + input : input, init)) as typeof fetch;
  }

  async stop(): Promise<void> {
    globalThis.fetch = this.realFetch;
    await new Promise<void>((r) => (this.server ? this.server.close(() => r()) : r()));
  }

  on(path: string, route: Route): void {
    this.routes.set(path, route);
  }
}

// A test server for the tests of one file: started before them and stopped after them; what
// it saw is forgotten after each test, with the rendered tree.
export function serveForTests(): TestServer {
  const server = new TestServer();
  beforeAll(() => server.start());
  afterAll(() => server.stop());
  afterEach(() => {
    cleanup();
    server.seen.length = 0;
  });
  return server;
}
