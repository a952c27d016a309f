// Reference side of the tokenizer's differential test: encodes texts with the JavaScript
// implementation of the Hugging Face tokenizers, and decodes the ids again when asked.
//
//   node encode.mjs REQUEST RESPONSE
//
// REQUEST is a JSON file {"tokenizer": path of a tokenizer.json, "cases": [[byte, ...], ...],
// "decode": true|false}; each case is the UTF-8 bytes of one text (invalid sequences are decoded
// with replacement characters, as the service's reader does). RESPONSE receives
// {"ids": [[id, ...], ...], "decoded": [text, ...]} with the special tokens of the tokenizer's
// template added, and the decoding done with special tokens skipped and no clean-up.
import { readFileSync, writeFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const [request_path, response_path] = process.argv.slice(2);
const request = JSON.parse(readFileSync(request_path, "utf8"));
const tokenizer = new Tokenizer(JSON.parse(readFileSync(request.tokenizer, "utf8")), {});
const utf8 = new TextDecoder("utf-8", { fatal: false, ignoreBOM: true });

const ids = [];
const decoded = [];
for (const bytes of request.cases) {
  const text = utf8.decode(Uint8Array.from(bytes));
  const encoding = tokenizer.encode(text, { add_special_tokens: true });
  ids.push(encoding.ids);
  if (request.decode) {
    decoded.push(
      encoding.ids.length === 0
        ? ""
        : tokenizer.decode(encoding.ids, { skip_special_tokens: true, clean_up_tokenization_spaces: false }),
    );
  }
}
writeFileSync(response_path, JSON.stringify({ ids, decoded }));
