// The front end's lint rules: ESLint's and typescript-eslint's recommended
// sets, tuned to how the code is written, and one rule of the house: only a
// feature's client module (client.ts) and the bridge itself talk to the bridge.
import js from "@eslint/js";
import tseslint from "typescript-eslint";

const BRIDGE_CALLS = "invoke|invokeOnLeave|listen|openChannel";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "public/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    languageOptions: { ecmaVersion: 2022, sourceType: "module" },
    rules: {
      // Names are TypeScript's to check (tsc runs over src, tests and the browser suites).
      "no-undef": "off",
      // A name starting with "_" is kept on purpose (a destructured field left out).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_", ignoreRestSiblings: true },
      ],
      // Casts at the bridge and in tests' fakes are deliberate.
      "@typescript-eslint/no-explicit-any": "off",
      // `catch { /* why nothing happens */ }` says why in its comment.
      "no-empty": ["error", { allowEmptyCatch: true }],
      // A value set before a try and again in its catch reads plainly; so does
      // `const shell = this` for the getters of an object the shell hands out.
      "no-useless-assignment": "off",
      "@typescript-eslint/no-this-alias": "off",
    },
  },
  {
    // Functions the suites run inside the page use its own globals, unknown to tsc.
    files: ["tests/browser/**/*.mjs"],
    rules: { "@typescript-eslint/ban-ts-comment": "off" },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/client.ts", "src/bridge/bridge.ts"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector: `CallExpression[callee.type='MemberExpression'][callee.property.name=/^(${BRIDGE_CALLS})$/]`,
          message: "Views and models reach the program through their feature's client module (client.ts), never the bridge itself.",
        },
      ],
    },
  },
);
