// Where the agent's commands run, as the browser build finds out: the server
// serves the sandbox routes only with a remote sandbox behind it. Their
// terminal route takes POST only, so a GET of it answers 405 when the routes
// exist and 404 (no such route) when they do not.
export async function probeCloud(baseUrl: string, fetchFn: typeof fetch = fetch): Promise<boolean> {
  try {
    const r = await fetchFn(`${baseUrl.replace(/\/$/, '')}/v1/threads/-/terminal`, { method: 'GET' });
    return r.status === 405;
  } catch {
    return false;
  }
}
