// What other features use of the Markdown renderer.
export { Markdown } from './Markdown';
