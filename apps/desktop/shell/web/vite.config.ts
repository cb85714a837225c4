import { defineConfig } from "vite";

// The build output is embedded into the desktop program (compressed and hashed for the page's
// content-security policy at build time), so it must be self-contained: no inline scripts of the
// bundler's own and no references outside the output folder.
export default defineConfig({
  base: "/",
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    target: "es2022",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
});
