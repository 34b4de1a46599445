import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The desktop shell embeds dist/ (asset names are hashed); the dev server
// and the browser end-to-end tests use the fixed port 1420. The dev server
// is opened as http://localhost:1420, the origin the agent server allows by
// default (as for `make run`); 127.0.0.1 would be refused.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "./",
  server: { port: 1420, strictPort: true, host: "localhost" },
  preview: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  test: {
    reporters: ["default", "./tests/summary-reporter.ts"],
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["src/**/*.test.{ts,tsx}"],
          setupFiles: ["./tests/setup.ts"],
        },
      },
      {
        extends: true,
        test: {
          name: "integration",
          environment: "node",
          include: ["tests/integration/**/*.test.ts", "tests/e2e/**/*.test.ts"],
          testTimeout: 60_000,
          hookTimeout: 60_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
