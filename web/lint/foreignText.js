// Text from outside the pages (the Foreign type of src/text/bidi.ts) is no
// string to TypeScript, so a view cannot render it or pass it on as one. What
// the compiler lets through is caught here: a template, a "+", String(), a
// join, JSON and a translation's values make a string of anything, and a
// check that it is a string narrows it to a plain one.
const MESSAGE =
  "Text from outside the pages is shown through revealControls or ForeignName; rawText hands it unchanged to a command or a match.";
const NARROWED =
  "A check that text from outside is a string makes it a plain one: test it for null, or take rawText for a match.";

// The Foreign type's mark: a property keyed by its unique symbol.
function marked(type) {
  return type.getProperties().some((p) => String(p.escapedName).startsWith("__@fromOutside@"));
}

function foreign(checker, type) {
  if (type.isUnion() || type.isIntersection()) return type.types.some((t) => foreign(checker, t));
  if (marked(type)) return true;
  if (checker.isArrayType(type) || checker.isTupleType(type))
    return checker.getTypeArguments(type).some((t) => foreign(checker, t));
  return false;
}

const CONVERTERS = ["toString", "join", "concat", "toLocaleString"];

export const foreignText = {
  meta: { type: "problem", messages: { shown: MESSAGE, narrowed: NARROWED }, schema: [] },
  create(context) {
    const services = context.sourceCode.parserServices;
    if (!services?.program) throw new Error("foreign-text needs type information (parserOptions.projectService)");
    const checker = services.program.getTypeChecker();
    const tsNode = (node) => services.esTreeNodeToTSNodeMap.get(node);
    const isForeign = (node) =>
      !!node && node.type !== "SpreadElement" && foreign(checker, checker.getTypeAtLocation(tsNode(node)));
    const check = (node, messageId = "shown") => {
      if (isForeign(node)) context.report({ node, messageId });
    };
    const isTranslate = (callee) =>
      (callee.type === "Identifier" && callee.name === "t") ||
      (callee.type === "MemberExpression" && !callee.computed && callee.property.name === "t");
    const isJson = (callee) =>
      callee.type === "MemberExpression" && callee.object.type === "Identifier" && callee.object.name === "JSON";
    return {
      TemplateLiteral(node) {
        node.expressions.forEach((e) => check(e));
      },
      BinaryExpression(node) {
        if (node.operator === "+") [node.left, node.right].forEach((e) => check(e));
        // typeof name === "string"
        for (const [side, other] of [
          [node.left, node.right],
          [node.right, node.left],
        ]) {
          if (
            ["===", "==", "!==", "!="].includes(node.operator) &&
            side.type === "UnaryExpression" &&
            side.operator === "typeof" &&
            other.type === "Literal" &&
            other.value === "string"
          )
            check(side.argument, "narrowed");
        }
      },
      AssignmentExpression(node) {
        if (node.operator === "+=") check(node.right);
      },
      CallExpression(node) {
        const { callee } = node;
        if ((callee.type === "Identifier" && callee.name === "String") || isJson(callee))
          node.arguments.forEach((e) => check(e));
        if (callee.type === "MemberExpression" && !callee.computed && CONVERTERS.includes(callee.property.name)) {
          check(callee.object);
          node.arguments.forEach((e) => check(e));
        }
        if (isTranslate(callee)) {
          for (const arg of node.arguments) {
            if (arg.type !== "ObjectExpression") continue;
            for (const p of arg.properties) if (p.type === "Property") check(p.value);
          }
        }
        // A guard such as (x: unknown): x is string, given a name from outside.
        const signature = checker.getResolvedSignature(tsNode(node));
        const predicate = signature && checker.getTypePredicateOfSignature(signature);
        if (predicate?.type && predicate.parameterIndex !== undefined && !foreign(checker, predicate.type))
          check(node.arguments[predicate.parameterIndex], "narrowed");
      },
    };
  },
};
