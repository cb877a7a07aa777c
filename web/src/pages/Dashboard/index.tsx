// The Dashboard module: the tile board at /dashboard. The board is in the page's own chunk:
// a second lazy boundary here would hold its tiles back by React's fallback throttle
// (about 300 ms) after the page chunk has already arrived.
export { default } from "./Board";
