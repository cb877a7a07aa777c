// The web UI's lint: its layering as an import rule (eslint-plugin-boundaries), and the
// rules of React hooks. Each folder of src/ is one layer and may import only itself and
// the layers below it (src/README.md); a page imports no other page.
//
//   api/          the typed client                   → (nothing)
//   theme/        theme and brand images             → assets/
//   components/   shared pieces                      → api/, theme/
//   session/      sign-in, menus, banners            → api/, components/, theme/
//   layouts/      the frame of every project page    → api/, components/, session/, theme/
//   pages/<Page>/ one page module each               → all of the above, and its own folder
//
// The files at the top of src/ (App, routes, main) put the layers together and may import
// any of them; no layer imports them. Tests (*.test.*, src/test/) may import anything; no
// other file imports src/test/.
//
// React Query keys are written once, in api/keys/<area>.ts: a literal key anywhere else is
// refused.
import babelParser from "@babel/eslint-parser";
import boundaries from "eslint-plugin-boundaries";
import reactHooks from "eslint-plugin-react-hooks";

const layers = {
  api: [],
  assets: [],
  theme: ["assets"],
  components: ["api", "theme"],
  session: ["api", "components", "theme"],
  layouts: ["api", "components", "session", "theme"],
  pages: ["api", "components", "layouts", "session", "theme"],
};
const tests = ["src/**/*.test.{ts,tsx}", "src/test/**"];

const to = (type, captured) => ({ to: { element: captured ? { type, captured } : { type } } });

export default [
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: {
      parser: babelParser,
      parserOptions: {
        requireConfigFile: false,
        babelOptions: { babelrc: false, configFile: false, presets: ["@babel/preset-typescript"] },
      },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { boundaries, "react-hooks": reactHooks },
    settings: {
      "import/resolver": { node: { extensions: [".ts", ".tsx", ".js"] } },
      "boundaries/elements": [
        { type: "test", pattern: "src/test", partialMatch: false },
        ...Object.keys(layers)
          .filter((layer) => layer !== "pages")
          .map((layer) => ({ type: layer, pattern: `src/${layer}`, partialMatch: false })),
        { type: "pages", pattern: "src/pages/*", capture: ["page"], partialMatch: false },
      ],
    },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "boundaries/no-unknown-dependencies": "error",
      "no-restricted-syntax": [
        "error",
        {
          selector: "Property[key.name='queryKey'] > ArrayExpression",
          message: "Use a key of api/keys/<area>.ts.",
        },
        {
          selector: "CallExpression[callee.name=/^(usePolling|useTaskStatus|setQueryData)$/] > ArrayExpression",
          message: "Use a key of api/keys/<area>.ts.",
        },
        {
          selector: "CallExpression[callee.property.name=/^(setQueryData|getQueryData)$/] > ArrayExpression",
          message: "Use a key of api/keys/<area>.ts.",
        },
      ],
      "boundaries/dependencies": [
        "error",
        {
          default: "disallow",
          policies: [
            ...Object.entries(layers).map(([layer, below]) => ({
              from: { element: { type: layer } },
              allow: (layer === "pages" ? below : [layer, ...below]).map((type) => to(type)),
            })),
            {
              from: { element: { type: "pages" } },
              allow: [to("pages", { page: "{{ from.element.captured.page }}" })],
            },
          ],
        },
      ],
    },
  },
  {
    files: tests,
    rules: {
      "boundaries/dependencies": "off",
      "boundaries/no-unknown-dependencies": "off",
      "no-restricted-syntax": "off",
    },
  },
];
