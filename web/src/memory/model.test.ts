import { describe, expect, test } from 'vitest';
import { fileSummary, initialContent, revisionChange, scopeKey, validName } from './model';
import type { MemoryRevision } from '../client-core/records';

describe('file summary', () => {
  test.each<[string, string, string | undefined]>([
    ['a description line wins over a heading', '# Title\ndescription: what it is\n', 'what it is'],
    ['leading white space before description', '   description:  spaced out  \n', 'spaced out'],
    ['description on the 8th line still counts', '1\n2\n3\n4\n5\n6\n7\ndescription: eighth\n', 'eighth'],
    ['description on the 9th line does not', '1\n2\n3\n4\n5\n6\n7\n8\ndescription: ninth\n', undefined],
    ['a later heading stands in for a late description', '1\n2\n3\n4\n5\n6\n7\n8\ndescription: ninth\n## Notes', 'Notes'],
    ['an empty description falls through to the heading', 'description: \n# Heading\n', 'Heading'],
    ['a new file as first written has none', 'description: \n\n', undefined],
    ['the first of two descriptions', 'description: one\ndescription: two\n', 'one'],
    ['all leading # and one blank go', '### Deep heading\n', 'Deep heading'],
    ['a heading without a blank', '#Tight\n', 'Tight'],
    ['the first heading, not the top line', 'plain text\n# Later\n# Last\n', 'Later'],
    ['an indented # is no heading', '  # not a heading\n', undefined],
    ['a bare # gives none', '#\n', undefined],
    ['Windows line ends are not kept', 'description: crlf\r\nmore\r\n', 'crlf'],
    ['a description key in another case is text', 'Description: capital\n', undefined],
    ['the index file as first written', '# Memory\n', 'Memory'],
    ['empty file', '', undefined],
  ])('%s', (_, content, want) => {
    expect(fileSummary(content)).toBe(want);
  });
});

describe('file names', () => {
  const taken = ['MEMORY.md', 'notes.md'];
  test.each<[string, boolean, boolean]>([
    ['a.md', true, true],
    ['A_b-c.d.md', true, true],
    ['9.md', true, true],
    ['notes.txt', true, false],
    ['notes.MD', true, false],
    ['-notes.md', true, false],
    ['.notes.md', true, false],
    ['.md', true, false],
    ['my notes.md', true, false],
    ['dir/notes.md', true, false],
    ['notes.md', true, false], // taken
    ['notes.md', false, true], // an existing file keeps its name
    [`${'a'.repeat(64)}.md`, true, true],
    [`${'a'.repeat(65)}.md`, true, false],
    ['', true, false],
  ])('%j (new: %s) -> %s', (name, isNew, want) => {
    expect(validName(name, isNew, taken)).toBe(want);
  });
});

test('a new file starts with the index heading or a description line', () => {
  expect(initialContent('MEMORY.md')).toBe('# Memory\n');
  expect(initialContent('')).toBe('description: \n\n');
  expect(initialContent('memory.md')).toBe('description: \n\n');
});

test('scope keys keep projects apart from personal memory', () => {
  expect(scopeKey({ scope: 'user' })).toBe('user');
  expect(scopeKey({ scope: 'project', projectId: 'p1' })).toBe('project:p1');
});

test('each revision compares the file before it with the file after it', () => {
  const rev = (id: string, op: string, content: string): MemoryRevision => ({ id, op, content, by: 'user', created_at: '' });
  // Newest first: created empty -> "v1", edited -> "v2", deleted, re-created -> "v3" (saved).
  const revs = [rev('4', 'create', ''), rev('3', 'delete', 'v2'), rev('2', 'update', 'v1'), rev('1', 'create', '')];
  expect(revisionChange(revs, 0, 'v3')).toEqual({ before: '', after: 'v3' });
  expect(revisionChange(revs, 1, 'v3')).toEqual({ before: 'v2', after: '' });
  expect(revisionChange(revs, 2, 'v3')).toEqual({ before: 'v1', after: 'v2' });
  expect(revisionChange(revs, 3, 'v3')).toEqual({ before: '', after: 'v1' });
});
