// The development server (`npm run dev`) serves the page at an address whose
// origin the real server allows by default, as `make run` does.
import { resolve } from 'node:path';
import { afterEach, describe, expect, test } from 'vitest';
import { createServer, type ViteDevServer } from 'vite';
import { freePort, haveVusk, sleep, startVusk, type Vusk } from './vusk';

let dev: ViteDevServer | undefined;
let vusk: Vusk | undefined;
afterEach(async () => {
  await dev?.close();
  dev = undefined;
  await vusk?.stop();
  vusk = undefined;
});

describe.skipIf(!haveVusk)('development server', () => {
  test('prints a page address whose origin (on the fixed port) the server accepts with its default origins', async () => {
    // A free port for the test itself; the configured one is what users open.
    dev = await createServer({ configFile: resolve(__dirname, '../../vite.config.ts'), logLevel: 'silent', server: { port: 0, strictPort: false } });
    await dev.listen();
    const configured = (await import('../../vite.config')).default as { server?: { port?: number } };
    const printed = new URL(dev.resolvedUrls!.local[0]);
    expect((await fetch(printed)).status).toBe(200);
    const origin = `http://${printed.hostname}:${configured.server?.port}`;

    const port = await freePort();
    vusk = startVusk(['--listen', `127.0.0.1:${port}`]);
    let status = 0;
    for (let i = 0; i < 100 && !status; i++) {
      try {
        status = (await fetch(`http://127.0.0.1:${port}/v1/threads`, { headers: { Origin: origin } })).status;
      } catch {
        await sleep(50);
      }
    }
    expect(origin).toBe('http://localhost:1420');
    expect(status).toBe(200);
  });
});
