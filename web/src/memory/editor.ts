// The code editor the memory editor embeds.
export { CodeEditor } from '../editor/CodeEditor';
