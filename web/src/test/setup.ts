import { configure } from "@testing-library/dom";

// findBy… and waitFor wait up to this long: on a machine busy with the rest of the test
// suite, a render or a round trip to the local test server can take well over the 1 s default.
configure({ asyncUtilTimeout: 10000 });
