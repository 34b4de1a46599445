export function startRelay(bin: string, env: NodeJS.ProcessEnv, port?: number): Promise<{ close(): Promise<void> }>;
