// One HTTP or HTTPS request bounded in time and, when asked, in the size of its answer. `target`
// is a URL, or the host, port and path of a plain HTTP request. It never throws once started: a
// failure, the time limit or a larger answer gives status 0 and no body.
import http from 'node:http';
import https from 'node:https';

export function boundedRequest(target, { method = 'GET', headers = {}, body = '', timeoutMs, maxBytes = Infinity }) {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (status, text) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve({ status, body: text });
    };
    const client = (target.protocol ?? 'http:') === 'http:' ? http : https;
    const answered = (response) => {
      const chunks = [];
      let size = 0;
      response.on('data', (chunk) => {
        size += chunk.length;
        if (size > maxBytes) {
          call.destroy();
          finish(0, '');
        } else {
          chunks.push(chunk);
        }
      });
      response.on('error', () => finish(0, ''));
      response.on('end', () => finish(response.statusCode, Buffer.concat(chunks).toString('utf8')));
    };
    const call =
      target instanceof URL
        ? client.request(target, { method, headers }, answered)
        : client.request({ ...target, method, headers }, answered);
    const timer = setTimeout(() => {
      call.destroy();
      finish(0, '');
    }, timeoutMs);
    call.on('error', () => finish(0, ''));
    if (body) call.end(body);
    else call.end();
  });
}

// The text as JSON, or undefined.
export function parsedJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}
