import { configure } from "@testing-library/dom";

// findBy… and waitFor wait up to this long: on a machine busy with the rest of the test
// suite, a render or a round trip to the local test server can take well over the 1 s default.
configure({ asyncUtilTimeout: 10000 });

// jsdom has no modal dialogs: open and close by the attribute.
if (typeof HTMLDialogElement.prototype.close !== "function") {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute("open");
  };
}
