// Line breaks of edited files: the editor works on lines and joins them
// again with the break the file itself uses, so saving keeps it.

/** The line break a text mostly uses: "\r\n" when most of its breaks are CRLF, else "\n". */
export function detectLineBreak(text: string): '\n' | '\r\n' {
  let crlf = 0;
  let lf = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) {
    if (i > 0 && text.charCodeAt(i - 1) === 13) crlf++;
    else lf++;
  }
  return crlf > lf ? '\r\n' : '\n';
}

/** Every line break of a text (CRLF, CR or LF) as `to`. */
export function withLineBreak(text: string, to: string): string {
  return text.replace(/\r\n?|\n/g, to);
}
