import type { Feature } from "../registry";
import { AddressBookPage, BOOK_TEXTS } from "./page";

// The organisation account and its sealed address book.
export function bookFeature(): Feature {
  return { id: "book", routes: [{ id: "addressBook", order: 300, label: BOOK_TEXTS.bookTitle, page: AddressBookPage }] };
}
