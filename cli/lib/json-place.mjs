// Where a text stops being JSON, as line:column for people (JSON.parse names a position for some
// faults and none for others). jsonErrorOffset walks the text as RFC 8259 reads it.

// The offset of the first character that is not JSON, or -1 when the whole text is JSON.
export function jsonErrorOffset(text) {
  let i = 0;
  const fail = () => {
    throw i;
  };
  const space = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
  };
  const word = (expected) => {
    for (const char of expected) {
      if (text[i] !== char) fail();
      i++;
    }
  };
  const string = () => {
    for (i++; ; ) {
      if (i >= text.length) fail();
      const code = text.charCodeAt(i);
      if (code === 0x22) return void i++;
      if (code < 0x20) fail();
      if (code !== 0x5c) {
        i++;
        continue;
      }
      i++;
      if (text[i] === 'u') {
        for (let k = 1; k <= 4; k++) if (!/[0-9a-fA-F]/.test(text[i + k] ?? '')) (i += k), fail();
        i += 5;
      } else if (text[i] !== undefined && '"\\/bfnrt'.includes(text[i])) {
        i++;
      } else {
        fail();
      }
    }
  };
  const number = () => {
    const match = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 400));
    if (!match) fail();
    i += match[0].length;
  };
  const list = (close, item) => {
    i++;
    space();
    if (text[i] === close) return void i++;
    for (;;) {
      item();
      space();
      if (text[i] === close) return void i++;
      if (text[i] !== ',') fail();
      i++;
    }
  };
  const member = () => {
    space();
    if (text[i] !== '"') fail();
    string();
    space();
    if (text[i] !== ':') fail();
    i++;
    value();
  };
  const value = () => {
    space();
    const char = text[i];
    if (char === '{') return list('}', member);
    if (char === '[') return list(']', value);
    if (char === '"') return string();
    if (char === 't') return word('true');
    if (char === 'f') return word('false');
    if (char === 'n') return word('null');
    if (char === '-' || (char >= '0' && char <= '9')) return number();
    fail();
  };
  try {
    value();
    space();
    if (i < text.length) fail();
    return -1;
  } catch (offset) {
    if (typeof offset === 'number') return offset;
    return -1; // nested deeper than the stack: JSON.parse's own message has to do
  }
}

// "LINE:COLUMN" (both from 1) of an offset in the text.
export function lineColumn(text, offset) {
  const before = text.slice(0, offset);
  const line = before.split('\n').length;
  return `${line}:${offset - before.lastIndexOf('\n')}`;
}

// What is found at the offset, for a message.
function foundAt(text, offset) {
  return offset >= text.length ? 'the file ends too early' : `unexpected ${JSON.stringify(text[offset])}`;
}

// Why the text is not JSON: { place: "LINE:COLUMN" or '', reason } from JSON.parse's error.
export function jsonFault(text, error) {
  let offset = jsonErrorOffset(text);
  const named = /^(.*?),? *(in JSON )?at position (\d+)/s.exec(error.message);
  if (offset < 0 && named) offset = Number(named[3]);
  if (offset < 0 && /end of JSON input/.test(error.message)) offset = text.length;
  // JSON.parse names the fault with a position for some faults; for others it quotes the text.
  const reason = named ? named[1] : offset >= 0 ? foundAt(text, offset) : error.message;
  return { place: offset >= 0 ? lineColumn(text, offset) : '', reason };
}
