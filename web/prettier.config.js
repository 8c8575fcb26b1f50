// Formatting for the pages: the width of the C++ side, and the quotes,
// semicolons and trailing commas the code was already written with. Each is
// spelled out so a change of Prettier's defaults cannot reformat the tree.
/** @type {import("prettier").Config} */
export default {
  printWidth: 120,
  singleQuote: false,
  semi: true,
  trailingComma: "all",
};
