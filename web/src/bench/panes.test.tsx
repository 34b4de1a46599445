// The preview pane while its page has not answered yet.
import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PreviewPane } from './panes';

describe('preview pane', () => {
  it('says it is waiting for the address until the page has loaded, and again on reload', () => {
    render(<PreviewPane url="http://localhost:5173/" onNavigate={() => {}} />);
    expect(screen.getByTestId('preview-loading')).toHaveTextContent('Waiting for http://localhost:5173/ to answer…');
    fireEvent.load(document.querySelector('iframe')!);
    expect(screen.queryByTestId('preview-loading')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.getByTestId('preview-loading')).toBeTruthy();
    fireEvent.load(document.querySelector('iframe')!);
    expect(screen.queryByTestId('preview-loading')).toBeNull();
  });
});
