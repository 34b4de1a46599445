// The code editor the memory editor embeds.
export { CodeEditor, type EditorText } from '../editor/CodeEditor';
