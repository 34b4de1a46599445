import '@testing-library/jest-dom/vitest';
import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// findBy* and waitFor return the moment their condition holds; the limit is
// only how long a busy machine may take to get there.
configure({ asyncUtilTimeout: 40_000 });

afterEach(() => cleanup());
