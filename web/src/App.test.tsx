import { describe, expect, it } from "vitest";
import { renderToString } from "react-dom/server";
import App from "./App";

describe("App shell", () => {
  it("shows the product name", () => {
    const html = renderToString(<App />);
    expect(html).toContain(">ombrix</h1>");
  });
});
