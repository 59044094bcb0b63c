import { describe, expect, it } from "vitest";
import { shownError } from "../src/frame/errors";

const openai = `{
  "error": {
    "message": "Incorrect API key provided: sk-abc. You can find your API key at https://platform.example/account.",
    "type": "invalid_request_error",
    "param": null,
    "code": "invalid_api_key"
  }
}`;
const gemini = `[{
  "error": {
    "code": 400,
    "message": "API key not valid. Please pass a valid API key.",
    "status": "INVALID_ARGUMENT",
    "details": [{ "reason": "API_KEY_INVALID", "domain": "googleapis.com" }]
  }
}]`;

describe("a failure as the user reads it", () => {
  it.each([
    [
      "an OpenAI-style body",
      `provider error: HTTP 401 Unauthorized: ${openai}`,
      "provider error: HTTP 401 Unauthorized: Incorrect API key provided: sk-abc. You can find your API key at https://platform.example/account.",
    ],
    ["a body that is an array", `HTTP 400 Bad Request: ${gemini}`, "HTTP 400 Bad Request: API key not valid. Please pass a valid API key."],
    ["an error that is a string", 'HTTP 404 Not Found: {"error":"model \\"qwen\\" not found, try pulling it first"}', 'HTTP 404 Not Found: model "qwen" not found, try pulling it first'],
    ["a detail", 'HTTP 404 Not Found: {"status":404,"title":"Not Found","detail":"Function x: not found"}', "HTTP 404 Not Found: Function x: not found"],
    [
      "two backends, with a retry hint",
      `no backend could answer — groq: HTTP 429 Too Many Requests (retry-after: 2s): {"error":{"message":"Rate limit; reached"}}; gemini: HTTP 400 Bad Request: ${gemini}`,
      "no backend could answer — groq: HTTP 429 Too Many Requests (retry-after: 2s): Rate limit; reached; gemini: HTTP 400 Bad Request: API key not valid. Please pass a valid API key.",
    ],
  ])("%s shows its message, the whole text at hand", (_, raw, text) => {
    expect(shownError(raw)).toEqual({ text, raw });
  });

  it.each([
    ["no body", "connection refused"],
    ["a body that is no JSON", "HTTP 502 Bad Gateway: <html><body>bad gateway</body></html>"],
    ["JSON without a message", 'HTTP 500 Internal Server Error: {"ok":false}'],
    ["a body cut short", 'HTTP 500 Internal Server Error: {"error":{"message":"cut'],
  ])("%s stays as it came", (_, raw) => {
    expect(shownError(raw)).toEqual({ text: raw, raw: null });
  });
});
