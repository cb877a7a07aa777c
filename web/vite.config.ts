import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The server carries the build and serves its files under /static/; the manifest tells it
// which script and style sheets the page boots with.
export default defineConfig({
  plugins: [react()],
  base: "/static/",
  build: {
    manifest: true,
    assetsDir: "assets",
  },
});
