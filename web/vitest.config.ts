import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // The suite runs beside the whole C++ suite; on a loaded machine rendering and the
    // local test server take far longer than the 5 s default allows.
    setupFiles: ["src/test/setup.ts"],
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
