// The text an input, select or text area holds, read in its own event handler. The element type
// comes with the event, so nothing is cast.
export function fieldValue(e: { readonly currentTarget: { readonly value: string } }): string {
  return e.currentTarget.value;
}
